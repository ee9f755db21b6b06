<?xml version="1.0" encoding="utf-8"?>
<!-- Tag page: one image of the selection at a time with its title, keywords, ranking and
     place in a form. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common/frame.xsl"/>
  <xsl:output method="html" encoding="utf-8" doctype-system="about:legacy-compat"/>

  <xsl:template match="/Tag">
    <xsl:call-template name="frame">
      <xsl:with-param name="title">Tag</xsl:with-param>
      <xsl:with-param name="page">tag</xsl:with-param>
      <xsl:with-param name="first" select="First"/>
    </xsl:call-template>
  </xsl:template>

  <!-- What the frame puts in its main element, made in place. -->
  <xsl:template match="/Tag" mode="content">
        <ul id="records" hidden="hidden">
          <xsl:for-each select="Records/Rec">
            <li data-file="{@File}" data-short="{@Short}" data-path="{@Path}" data-ref="{@Ref}" data-stamp="{@Stamp}" data-exif="{@Exif}"></li>
          </xsl:for-each>
        </ul>
        <xsl:choose>
          <xsl:when test="Missing">
            <xsl:call-template name="missing-note"/>
          </xsl:when>
          <xsl:when test="Records/Rec">
            <div class="pager">
              <button type="button" id="prev" aria-label="Previous image">&#8592; Previous</button>
              <button type="button" id="next" aria-label="Next image">Next &#8594;</button>
              <span class="where" id="where"></span>
              <span class="file" id="file"></span>
            </div>
            <xsl:call-template name="alone-note"/>
            <div class="tagger">
              <div class="stage" id="stage"></div>
              <form class="card" id="tagform" action="/lum" method="get">
                <input type="hidden" name="c" value="ts"/>
                <input type="hidden" name="file" value=""/>
                <!-- The record as this page shows it: a save of a photo changed since is refused. -->
                <input type="hidden" name="was" value=""/>
                <xsl:call-template name="field">
                  <xsl:with-param name="name">hl</xsl:with-param>
                  <xsl:with-param name="label">Title</xsl:with-param>
                </xsl:call-template>
                <xsl:call-template name="field">
                  <xsl:with-param name="name">kw</xsl:with-param>
                  <xsl:with-param name="label">Keywords</xsl:with-param>
                </xsl:call-template>
                <xsl:call-template name="field">
                  <xsl:with-param name="name">ur</xsl:with-param>
                  <xsl:with-param name="label">Ranking</xsl:with-param>
                  <xsl:with-param name="pattern">[0-9]?</xsl:with-param>
                </xsl:call-template>
                <xsl:call-template name="field">
                  <xsl:with-param name="name">ct</xsl:with-param>
                  <xsl:with-param name="label">City</xsl:with-param>
                </xsl:call-template>
                <xsl:call-template name="field">
                  <xsl:with-param name="name">st</xsl:with-param>
                  <xsl:with-param name="label">State</xsl:with-param>
                </xsl:call-template>
                <xsl:call-template name="field">
                  <xsl:with-param name="name">cy</xsl:with-param>
                  <xsl:with-param name="label">Country</xsl:with-param>
                </xsl:call-template>
                <div class="savebar">
                  <button type="submit" class="primary" id="save">Save tags</button>
                  <p class="answer" id="answer" role="status" hidden="hidden"></p>
                </div>
              </form>
            </div>
            <!-- Text a refused save kept, to be put back once the page shows the photo's tags. -->
            <div class="card kept" id="kept" hidden="hidden">
              <h2>Your text, not saved</h2>
              <dl id="kept-values"></dl>
              <p class="actions">
                <button type="button" class="primary" id="kept-use">Put it in the form</button>
                <button type="button" id="kept-forget">Forget it</button>
              </p>
            </div>
          </xsl:when>
          <xsl:otherwise><p class="empty">Nothing is selected. Browse a folder or run a search first.</p></xsl:otherwise>
        </xsl:choose>
        <script src="/common/tagging.js"></script>
  </xsl:template>

  <xsl:template name="field">
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:param name="pattern"/>
    <div class="form-row">
      <label for="{$name}"><xsl:value-of select="$label"/></label>
      <input type="text" name="{$name}" id="{$name}" autocomplete="off" list="{$name}-list">
        <!-- The ranking is IPTC Urgency: one digit, or none. -->
        <xsl:if test="$pattern">
          <xsl:attribute name="pattern"><xsl:value-of select="$pattern"/></xsl:attribute>
          <xsl:attribute name="maxlength">1</xsl:attribute>
          <xsl:attribute name="inputmode">numeric</xsl:attribute>
          <xsl:attribute name="title">One digit from 0 to 9, or empty</xsl:attribute>
        </xsl:if>
      </input>
      <datalist id="{$name}-list"></datalist>
    </div>
  </xsl:template>
</xsl:stylesheet>

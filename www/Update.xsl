<?xml version="1.0" encoding="utf-8"?>
<!-- Update page: one set of changes for every image of the selection, with the recent titles,
     places, keyword phrases and tag sets to choose from. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common/frame.xsl"/>
  <xsl:output method="html" encoding="utf-8" doctype-system="about:legacy-compat"/>

  <xsl:template match="/Update">
    <xsl:call-template name="frame">
      <xsl:with-param name="title">Update</xsl:with-param>
      <xsl:with-param name="page">update</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- What the frame puts in its main element, made in place. -->
  <xsl:template match="/Update" mode="content">
        <h1>Update the selection</h1>
        <xsl:call-template name="counts">
          <xsl:with-param name="hits" select="Hits"/>
          <xsl:with-param name="shown" select="Shown"/>
        </xsl:call-template>
        <form class="card" id="updateform" action="/lum" method="get">
          <input type="hidden" name="c" value="us"/>
          <div class="form-row">
            <label>Recent</label>
            <div class="boxes">
              <xsl:call-template name="history">
                <xsl:with-param name="items" select="TagHist"/>
                <xsl:with-param name="label">Recent tag sets…</xsl:with-param>
                <xsl:with-param name="fill">hl,kw,ct,st,cy</xsl:with-param>
              </xsl:call-template>
            </div>
          </div>
          <xsl:call-template name="item">
            <xsl:with-param name="name">hl</xsl:with-param>
            <xsl:with-param name="label">Title</xsl:with-param>
            <xsl:with-param name="radio">rad1</xsl:with-param>
            <xsl:with-param name="items" select="TitleHist"/>
            <xsl:with-param name="fill">hl</xsl:with-param>
          </xsl:call-template>
          <xsl:call-template name="item">
            <xsl:with-param name="name">kw</xsl:with-param>
            <xsl:with-param name="label">Keywords</xsl:with-param>
            <xsl:with-param name="radio">rad2</xsl:with-param>
            <xsl:with-param name="add" select="true()"/>
            <xsl:with-param name="items" select="KeyphraseHist"/>
            <xsl:with-param name="fill">kw</xsl:with-param>
          </xsl:call-template>
          <xsl:call-template name="item">
            <xsl:with-param name="name">ct</xsl:with-param>
            <xsl:with-param name="label">City</xsl:with-param>
            <xsl:with-param name="radio">rad3</xsl:with-param>
            <xsl:with-param name="items" select="PlaceHist"/>
            <xsl:with-param name="fill">ct,st,cy</xsl:with-param>
          </xsl:call-template>
          <xsl:call-template name="item">
            <xsl:with-param name="name">st</xsl:with-param>
            <xsl:with-param name="label">State</xsl:with-param>
            <xsl:with-param name="radio">rad4</xsl:with-param>
          </xsl:call-template>
          <xsl:call-template name="item">
            <xsl:with-param name="name">cy</xsl:with-param>
            <xsl:with-param name="label">Country</xsl:with-param>
            <xsl:with-param name="radio">rad5</xsl:with-param>
          </xsl:call-template>
          <div class="form-row">
            <label>Also</label>
            <div class="choices" style="grid-column:auto">
              <label><input type="checkbox" name="addcopy" value="1"/> Add the default copyright where empty</label>
              <label><input type="checkbox" name="addgps" value="1"/> Add the default GPS position where none</label>
              <label><input type="checkbox" name="delgps" value="1"/> Remove GPS data</label>
            </div>
          </div>
          <!-- Pinned to the window's foot, so how far it got is always in sight. -->
          <div class="savebar pinned">
            <button type="submit" class="primary" id="apply">
              Update <xsl:value-of select="Shown"/> images
            </button>
            <button type="button" id="stop" hidden="hidden">Stop</button>
            <p class="answer" id="progress" role="status" hidden="hidden"></p>
          </div>
        </form>
        <ul id="updatefiles" hidden="hidden">
          <xsl:for-each select="Files/File">
            <li data-file="{@Name}" data-path="{@Path}"></li>
          </xsl:for-each>
        </ul>
        <h2>Images of the selection</h2>
        <div class="grid">
          <xsl:for-each select="Files/File">
            <xsl:call-template name="tile">
              <xsl:with-param name="href" select="concat('/lum?c=v&amp;n=', @Numb, '&amp;p=', @Ref)"/>
              <xsl:with-param name="thumb" select="@Thumb"/>
              <xsl:with-param name="name" select="@Short"/>
              <xsl:with-param name="caption" select="@Title"/>
            </xsl:call-template>
          </xsl:for-each>
        </div>
        <script src="/common/tagging.js"></script>
  </xsl:template>

  <!-- One item: its text, the history to pick from, and keep / fill when empty / replace
       (keywords also add). -->
  <xsl:template name="item">
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:param name="radio"/>
    <xsl:param name="add" select="false()"/>
    <xsl:param name="items"/>
    <xsl:param name="fill"/>
    <div class="form-row">
      <label for="{$name}"><xsl:value-of select="$label"/></label>
      <div>
        <input type="text" name="{$name}" id="{$name}" autocomplete="off"/>
        <xsl:if test="$items">
          <div class="history">
            <xsl:call-template name="history">
              <xsl:with-param name="items" select="$items"/>
              <xsl:with-param name="label">Recent…</xsl:with-param>
              <xsl:with-param name="fill" select="$fill"/>
            </xsl:call-template>
          </div>
        </xsl:if>
      </div>
      <div class="choices">
        <label><input type="radio" name="{$radio}" value="1" checked="checked"/> Keep</label>
        <label><input type="radio" name="{$radio}" value="2"/> Fill when empty</label>
        <label><input type="radio" name="{$radio}" value="3"/> Replace</label>
        <xsl:if test="$add">
          <label><input type="radio" name="{$radio}" value="4"/> Add</label>
        </xsl:if>
      </div>
    </div>
  </xsl:template>

  <xsl:template name="history">
    <xsl:param name="items"/>
    <xsl:param name="label"/>
    <xsl:param name="fill"/>
    <select data-fill="{$fill}" aria-label="{$label}">
      <option value=""><xsl:value-of select="$label"/></option>
      <xsl:for-each select="$items">
        <option value="{@Value}"><xsl:value-of select="translate(@Value, '|', '·')"/></option>
      </xsl:for-each>
    </select>
  </xsl:template>
</xsl:stylesheet>

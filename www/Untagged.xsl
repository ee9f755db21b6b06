<?xml version="1.0" encoding="utf-8"?>
<!-- Untagged page: the folders that hold images without keywords, with their number. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common/frame.xsl"/>
  <xsl:output method="html" encoding="utf-8" doctype-system="about:legacy-compat"/>

  <xsl:template match="/Untagged">
    <xsl:call-template name="frame">
      <xsl:with-param name="title">Untagged</xsl:with-param>
      <xsl:with-param name="page">untagged</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- What the frame puts in its main element, made in place. -->
  <xsl:template match="/Untagged" mode="content">
        <h1>Folders with untagged images</h1>
        <xsl:choose>
          <xsl:when test="Records/Rec">
            <table class="list">
              <thead><tr><th>Folder</th><th class="num">Untagged</th></tr></thead>
              <tbody>
                <xsl:for-each select="Records/Rec">
                  <tr>
                    <td>
                      <a href="/lum?d={@Link}">
                        <xsl:choose>
                          <xsl:when test="@Folder = ''">Root/</xsl:when>
                          <xsl:otherwise><xsl:value-of select="@Folder"/></xsl:otherwise>
                        </xsl:choose>
                      </a>
                    </td>
                    <td class="num"><xsl:value-of select="@Count"/></td>
                  </tr>
                </xsl:for-each>
              </tbody>
            </table>
          </xsl:when>
          <xsl:otherwise><p class="empty">Every image has keywords.</p></xsl:otherwise>
        </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
